# Parsers of the message code: BODYSTRUCTURE to parts map, header and body decoding, excerpts.
foreach(target bodystructure decode_header decode_string extract_excerpt headers)
  orvelle_fuzzer(message_${target}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_${target}.cpp
    DEPS orvelle_mail orvelle_platform_imap orvelle_platform_mime)
endforeach()
