# Unicode tables (printable characters, simple lower-case mapping, simple case folding),
# generated from Debian's unicode-data package so that both builds share the same answers.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVRO_UCD_DIR /usr/share/unicode CACHE PATH "Unicode Character Database folder")
set(TAVRO_UNICODE_TABLES ${CMAKE_BINARY_DIR}/generated/unicode_tables.inc)
add_custom_command(
  OUTPUT ${TAVRO_UNICODE_TABLES}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/gen_unicode.py
          ${TAVRO_UCD_DIR}/UnicodeData.txt ${TAVRO_UCD_DIR}/CaseFolding.txt ${TAVRO_UNICODE_TABLES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_unicode.py ${TAVRO_UCD_DIR}/UnicodeData.txt ${TAVRO_UCD_DIR}/CaseFolding.txt
  COMMENT "Generating Unicode tables"
  VERBATIM)
add_custom_target(tavro_unicode_tables DEPENDS ${TAVRO_UNICODE_TABLES})
