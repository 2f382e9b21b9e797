add_executable(imap_bench ${CMAKE_CURRENT_LIST_DIR}/imap_bench.cpp)
target_link_libraries(imap_bench PRIVATE orvelle_platform_imap benchmark::benchmark)
target_include_directories(imap_bench PRIVATE ${ORVELLE_SOURCE_ROOT}/tests)
