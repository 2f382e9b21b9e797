# IMAP response parser, its typed decoders and modified UTF-7. Seeds: tests/fuzz/imap/corpus
# (Dovecot captures). Any crash found becomes a row of the tables in tests/unit/platform/imap.
set(_imap_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/imap)
foreach(target imap_parser imap_fetch imap_list imap_status imap_search imap_utf7)
  orvelle_fuzzer(${target} SOURCES ${_imap_fuzz_dir}/fuzz_${target}.cpp DEPS orvelle_platform_imap
    CORPUS ${_imap_fuzz_dir}/corpus)
endforeach()
