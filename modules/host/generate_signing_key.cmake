# Generates the module signing key and a self-signed certificate into one PEM file (KEY),
# from the request configuration CONFIG. Nothing of the key is printed.
find_program(OPENSSL openssl REQUIRED)
# The serial is a random 20-byte number whose first byte lies in 0x01-0x7f: its DER form is then
# always 20 bytes (no leading zero dropped, no sign byte added), so the signature that names it
# has the same length in every build.
execute_process(COMMAND ${OPENSSL} rand -hex 20 OUTPUT_VARIABLE serial
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT serial MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "no random serial for the module signing certificate")
endif()
string(SUBSTRING "${serial}" 0 2 first_byte)
string(SUBSTRING "${serial}" 2 38 other_bytes)
math(EXPR first_byte "0x${first_byte} & 0x7f")
if(first_byte EQUAL 0)
    set(first_byte 1)
endif()
math(EXPR first_byte "${first_byte} + 0x100" OUTPUT_FORMAT HEXADECIMAL) # keeps two digits
string(SUBSTRING "${first_byte}" 3 2 first_byte)
execute_process(
    COMMAND ${OPENSSL} req -new -nodes -utf8 -sha256 -days 36500 -batch -x509
            -set_serial 0x${first_byte}${other_bytes}
            -config ${CONFIG} -outform PEM -out ${KEY}.certificate -keyout ${KEY}.private
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    file(REMOVE ${KEY}.certificate ${KEY}.private)
    message(FATAL_ERROR "generating the module signing key failed")
endif()
file(READ ${KEY}.private private_key)
file(READ ${KEY}.certificate certificate)
file(WRITE ${KEY} "${private_key}${certificate}")
file(REMOVE ${KEY}.certificate ${KEY}.private)
file(CHMOD ${KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
