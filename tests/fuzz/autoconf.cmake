orvelle_fuzzer(autoconf_ispdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/autoconf_ispdb.cpp DEPS orvelle_mail)
