add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE orvelle_mail benchmark::benchmark)
target_include_directories(engine_bench PRIVATE ${ORVELLE_SOURCE_ROOT}/tests)
