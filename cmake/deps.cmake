find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
if(WXR_TESTS)
  find_package(GTest REQUIRED)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_path(ASIO_INCLUDE asio.hpp REQUIRED)
find_path(NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
if(WXR_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the BLAKE3 team's C implementation as Debian ships it inside
# librust-blake3-dev, compiled here with its x86-64 SIMD kernels.
file(GLOB WXR_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT WXR_BLAKE3_DIRS)
list(POP_BACK WXR_BLAKE3_DIRS WXR_BLAKE3_DIR)
if(NOT WXR_BLAKE3_DIR OR NOT EXISTS ${WXR_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
set(blake3_srcs ${WXR_BLAKE3_DIR}/blake3.c ${WXR_BLAKE3_DIR}/blake3_dispatch.c
    ${WXR_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  file(GLOB blake3_asm ${WXR_BLAKE3_DIR}/blake3_*_x86-64_unix.S)
  list(APPEND blake3_srcs ${blake3_asm})
  set(blake3_defs)
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(wxr_blake3_c STATIC ${blake3_srcs})
target_compile_definitions(wxr_blake3_c PRIVATE ${blake3_defs})
# Only engine/keys includes this header; it is not part of the public interface.
target_include_directories(wxr_blake3_c INTERFACE ${WXR_BLAKE3_DIR})
set_target_properties(wxr_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(wxr_crypto_deps INTERFACE)
target_link_libraries(wxr_crypto_deps INTERFACE PkgConfig::SODIUM OpenSSL::Crypto wxr_blake3_c)

add_library(wxr_runtime_deps INTERFACE)
target_include_directories(wxr_runtime_deps INTERFACE ${ASIO_INCLUDE})
target_compile_definitions(wxr_runtime_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(wxr_runtime_deps INTERFACE Threads::Threads)

add_library(wxr_store_deps INTERFACE)
target_link_libraries(wxr_store_deps INTERFACE PkgConfig::ARGON2)

add_library(wxr_json INTERFACE)
target_include_directories(wxr_json INTERFACE ${NLOHMANN_INCLUDE})

# ICU's character properties (letters, numbers, white space, lowercase), used by
# the text rules of messaging so they never depend on the process locale.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_library(wxr_text_deps INTERFACE)
target_link_libraries(wxr_text_deps INTERFACE PkgConfig::ICU_UC)

# Pictures that may come from peers (libpng, libjpeg-turbo) and the QR reader (zbar)
# for the engine's QR decoding; libqrencode draws the QR codes of its tests.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
add_library(wxr_image_deps INTERFACE)
target_link_libraries(wxr_image_deps INTERFACE PkgConfig::LIBPNG PkgConfig::LIBJPEG PkgConfig::ZBAR)
