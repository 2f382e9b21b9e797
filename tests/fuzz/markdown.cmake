# Markdown rendering of message texts (CommonMark, the GitHub extensions and Markdown Extra).
orvelle_fuzzer(markdown_render SOURCES ${CMAKE_CURRENT_LIST_DIR}/markdown_render.cpp DEPS orvelle_platform_markdown)
