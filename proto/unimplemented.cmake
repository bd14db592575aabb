# Gives every operation of the generated service bases its own unimplemented answer,
# "method <Name> not implemented" with code 12, where the generator leaves the text empty: callers
# read the text to tell which method a peer lacks.
#   cmake -DFILE=<generated .grpc.pb.cc> -P unimplemented.cmake
file(READ "${FILE}" text)
string(REGEX REPLACE
  "::Service::([A-Za-z0-9_]+)\\(([^{]*)\\{([^}]*)UNIMPLEMENTED, \"\"\\)"
  "::Service::\\1(\\2{\\3UNIMPLEMENTED, \"method \\1 not implemented\")"
  text "${text}")
string(FIND "${text}" "UNIMPLEMENTED, \"\")" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "unimplemented.cmake: an unimplemented answer without text is left in ${FILE}")
endif()
file(WRITE "${FILE}" "${text}")
