# Every dependency comes from a Debian package installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(QUORVAL_BUILD_TESTS OR QUORVAL_BUILD_BENCH OR QUORVAL_BUILD_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(QUORVAL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is used header-only with its separate-compilation switches off; keep
# the definitions in one place so every target sees the same configuration.
add_library(quorval_asio INTERFACE)
target_link_libraries(quorval_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(quorval_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
add_library(quorval::asio ALIAS quorval_asio)
