# Turns a text file into a C++ source holding it as one string, so the binary carries its own copy.
file(READ ${INPUT} CONTENT)
set(DELIM "__EMBED__")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace customer::http {\nextern const std::string_view kOpenAPIDocument;\nconst std::string_view kOpenAPIDocument = R\"${DELIM}(${CONTENT})${DELIM}\";\n}  // namespace customer::http\n")
