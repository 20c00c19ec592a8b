# Addresses and keys of the self-update and the installer service. The repository holds none:
# a release sets them. Empty keys make every installation answer "verify".
set(ORBELINE_UPDATE_HOST "" CACHE STRING "Host (and optional :port) serving /app/mac.json over https")
set(ORBELINE_HOME_PAGE "https://orbeline.example/" CACHE STRING "The product's home page (https)")
set(ORBELINE_RELEASE_KEY "" CACHE STRING "Base64 of the 32-byte Ed25519 public key that signs update texts")
set(ORBELINE_BUNDLE_KEY "" CACHE STRING "Base64 of the 32-byte Ed25519 public key that signs bundle manifests")

# Trees with the test hooks make their own throwaway key pairs once per build tree and compile in
# the public halves; the private halves stay in the build tree for the tests and make-bundle.py.
set(ORBELINE_TEST_KEY_DIR ${PROJECT_BINARY_DIR}/test-keys)
function(orbeline_test_key name out_public)
  set(pem ${ORBELINE_TEST_KEY_DIR}/${name}.pem)
  if(NOT EXISTS ${pem})
    file(MAKE_DIRECTORY ${ORBELINE_TEST_KEY_DIR})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${pem} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "openssl could not make the test key ${name}")
    endif()
  endif()
  # The raw public key is the last 32 bytes of its DER form.
  execute_process(COMMAND sh -c "openssl pkey -in '${pem}' -pubout -outform DER | tail -c 32 | base64 -w0"
                  OUTPUT_VARIABLE public RESULT_VARIABLE failed)
  if(failed OR NOT public MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "openssl could not read the test key ${name}")
  endif()
  set(${out_public} ${public} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/test_hooks.cmake)

set(ORBELINE_EFFECTIVE_RELEASE_KEY "${ORBELINE_RELEASE_KEY}")
set(ORBELINE_EFFECTIVE_BUNDLE_KEY "${ORBELINE_BUNDLE_KEY}")
set(ORBELINE_HONOUR_TEST_UPDATE OFF)
if(ORBELINE_TEST_HOOKS)
  orbeline_test_key(release ORBELINE_TEST_RELEASE_PUBLIC)
  orbeline_test_key(bundle ORBELINE_TEST_BUNDLE_PUBLIC)
  set(ORBELINE_EFFECTIVE_RELEASE_KEY ${ORBELINE_TEST_RELEASE_PUBLIC})
  set(ORBELINE_EFFECTIVE_BUNDLE_KEY ${ORBELINE_TEST_BUNDLE_PUBLIC})
  set(ORBELINE_HONOUR_TEST_UPDATE ON)
else()
  # A tree that had the hooks before keeps no throwaway private keys once they are off, so
  # nothing of theirs can be signed with or compiled in.
  file(REMOVE_RECURSE ${ORBELINE_TEST_KEY_DIR})
endif()
