# Generates the module signing key and a self-signed certificate into one PEM file (KEY),
# from the request configuration CONFIG. Nothing of the key is printed.
find_program(OPENSSL openssl REQUIRED)
execute_process(
    COMMAND ${OPENSSL} req -new -nodes -utf8 -sha256 -days 36500 -batch -x509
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
