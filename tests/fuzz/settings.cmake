orvelle_fuzzer(settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz.cpp DEPS orvelle_settings)
