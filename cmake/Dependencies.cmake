# Every dependency comes from a Debian package installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(QUORVAL_BUILD_TESTS OR QUORVAL_BUILD_BENCH OR QUORVAL_BUILD_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(QUORVAL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# A program that starts often (`keshd status`, an agent starting
# quorval-introspect) spends most of a short run mapping and relocating
# shared libraries. With QUORVAL_STATIC_PROGRAMS, programs marked by
# quorval_program() link OpenSSL, Boost.URL, zlib, ICU and the C++ runtime
# statically; test programs keep the shared libraries (a static ICU alone is
# 30 MB per program). Only the C library stays shared, for its name service.
set(static_default ON)
if(QUORVAL_SANITIZE OR QUORVAL_BUILD_FUZZ)
  set(static_default OFF)
endif()
option(QUORVAL_STATIC_PROGRAMS "Link the programs' libraries statically" ${static_default})

# dep::<name>: the shared imported target, or its static archives when the
# program being linked asks for them. The choice is made per final program
# through its QUORVAL_STATIC_LINK property, so one library target serves both.
function(quorval_dependency name shared_target)
  set(target quorval_dep_${name})
  add_library(${target} INTERFACE)
  set(wants_static "$<BOOL:$<TARGET_PROPERTY:QUORVAL_STATIC_LINK>>")
  target_include_directories(${target} INTERFACE
                             "$<TARGET_PROPERTY:${shared_target},INTERFACE_INCLUDE_DIRECTORIES>")
  target_compile_definitions(${target} INTERFACE
                             "$<TARGET_PROPERTY:${shared_target},INTERFACE_COMPILE_DEFINITIONS>")
  target_link_libraries(${target} INTERFACE "$<$<NOT:${wants_static}>:${shared_target}>")
  if(QUORVAL_STATIC_PROGRAMS)
    foreach(archive IN LISTS ARGN)
      find_library(QUORVAL_STATIC_${archive} NAMES lib${archive}.a REQUIRED)
      target_link_libraries(${target} INTERFACE "$<${wants_static}:${QUORVAL_STATIC_${archive}}>")
    endforeach()
  endif()
  add_library(dep::${name} ALIAS ${target})
endfunction()

quorval_dependency(ssl OpenSSL::SSL ssl crypto)
quorval_dependency(crypto OpenSSL::Crypto crypto)
quorval_dependency(url Boost::url boost_url)
quorval_dependency(zlib ZLIB::ZLIB z)
quorval_dependency(icu_uc ICU::uc icuuc icudata)
quorval_dependency(icu_i18n ICU::i18n icui18n icuuc icudata)

# Image codecs. Images from outside are decoded only by each format's own
# library: libjpeg-turbo, libpng and libwebp. stb's writer encodes our own
# pixels as JPEG; its decoder is not used (Debian's copy overruns its heap on
# a crafted JPEG). libwebp and stb ship no CMake package, so their shared
# objects are wrapped in imported targets here.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
function(quorval_imported_library name header library)
  find_path(QUORVAL_${name}_INCLUDE_DIR ${header} REQUIRED)
  find_library(QUORVAL_${name}_LIBRARY NAMES ${library} REQUIRED)
  add_library(quorval_${name}_shared SHARED IMPORTED)
  set_target_properties(quorval_${name}_shared PROPERTIES IMPORTED_LOCATION "${QUORVAL_${name}_LIBRARY}"
                                                          INTERFACE_INCLUDE_DIRECTORIES "${QUORVAL_${name}_INCLUDE_DIR}")
endfunction()
quorval_imported_library(stb stb/stb_image_write.h stb)
quorval_imported_library(webp webp/decode.h webp)
quorval_dependency(stb quorval_stb_shared stb)
quorval_dependency(webp quorval_webp_shared webp)
quorval_dependency(jpeg JPEG::JPEG jpeg)
# libpng inflates with zlib.
quorval_dependency(png PNG::PNG png16 z)

# Packed relative relocations: the loader then reads a few kilobytes of
# relocation table instead of the 650 KB that OpenSSL's method tables need.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUORVAL_HAVE_PACKED_RELOCS)

# Marks a program for static linking (see QUORVAL_STATIC_PROGRAMS).
function(quorval_program target)
  if(QUORVAL_STATIC_PROGRAMS)
    set_target_properties(${target} PROPERTIES QUORVAL_STATIC_LINK ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    if(QUORVAL_HAVE_PACKED_RELOCS)
      target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
    endif()
  endif()
endfunction()

# fmt, spdlog, toml++, Asio and Beast: their compiled parts are built by
# third_party/ (after the dep:: targets, which Asio's TLS part links).
add_subdirectory(${PROJECT_SOURCE_DIR}/third_party ${PROJECT_BINARY_DIR}/third_party)
