# The words the agent shares with the page-side package (data/certmeta/words.json: the
# CA-name keywords, the eligibility reasons, the key-usage bits), written at configure time
# as C++ constants into <build>/generated/certmeta/words.inc; web/build.mjs reads the same
# file for the package. A change to the file re-runs the configuration.
function(tavro_certmeta_words json_file out_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
  file(READ ${json_file} json)

  # A text the agent compiles in: printable ASCII without quote or backslash, so that it
  # stands in a C++ literal as it is.
  function(literal text out)
    string(FIND "${text}" "\"" quote)
    string(FIND "${text}" "\\" backslash)
    if(NOT text MATCHES "^[ -~]*$" OR NOT quote EQUAL -1 OR NOT backslash EQUAL -1)
      message(FATAL_ERROR "${json_file}: ${text}: not plain ASCII text without quotes")
    endif()
    set(${out} "\"${text}\"" PARENT_SCOPE)
  endfunction()

  function(string_list member out_list out_count)
    string(JSON count LENGTH "${json}" ${member})
    math(EXPR last "${count} - 1")
    set(items "")
    foreach(i RANGE ${last})
      string(JSON item GET "${json}" ${member} ${i})
      literal("${item}" lit)
      string(APPEND items "    ${lit},\n")
    endforeach()
    set(${out_list} "${items}" PARENT_SCOPE)
    set(${out_count} ${count} PARENT_SCOPE)
  endfunction()

  string_list(caNameKeywords keywords keyword_count)
  string_list(ccaNames cca_names cca_count)

  set(reasons "")
  string(JSON reason_count LENGTH "${json}" reasons)
  math(EXPR last "${reason_count} - 1")
  foreach(i RANGE ${last})
    string(JSON key GET "${json}" reasons ${i} key)
    string(JSON agent GET "${json}" reasons ${i} agent)
    literal("${agent}" lit)
    string(SUBSTRING "${key}" 0 1 head)
    string(TOUPPER "${head}" head)
    string(SUBSTRING "${key}" 1 -1 tail)
    string(APPEND reasons "inline constexpr std::string_view kReason${head}${tail} = ${lit};\n")
  endforeach()

  set(bits "")
  string(JSON bit_count LENGTH "${json}" keyUsageBits)
  math(EXPR last "${bit_count} - 1")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${json}" keyUsageBits ${i})
    string(JSON bit GET "${json}" keyUsageBits ${name})
    string(SUBSTRING "${name}" 0 1 head)
    string(TOUPPER "${head}" head)
    string(SUBSTRING "${name}" 1 -1 tail)
    string(APPEND bits "inline constexpr unsigned kKeyUsageBit${head}${tail} = ${bit};\n")
  endforeach()

  file(CONFIGURE OUTPUT ${out_file} CONTENT "// Generated from data/certmeta/words.json by cmake/CertmetaWords.cmake. Do not edit.
// Included inside namespace certmeta by certmeta/words.h.

// Names of India's licensed Certifying Authorities and their brands, lower case.
inline constexpr std::array<std::string_view, ${keyword_count}> kCANameKeywords{
${keywords}};

// What an issuer name of the CCA itself holds, lower case.
inline constexpr std::array<std::string_view, ${cca_count}> kCCANames{
${cca_names}};

// The eligibility reasons, as the agent sends them.
${reasons}
// Key-usage bits: bit n of the BIT STRING, the first content byte's high bit being bit 0.
${bits}" @ONLY)
endfunction()
