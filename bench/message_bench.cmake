add_executable(message_bench ${CMAKE_CURRENT_LIST_DIR}/message_bench.cpp)
target_link_libraries(message_bench PRIVATE orvelle_mail orvelle_platform_imap benchmark::benchmark)
