# The third-party libraries, one target each (ubo::NAME), that every program of the build
# links: the launcher's libraries, the generator, the tests and the benchmarks alike, so that
# no program carries two copies of one library.
#
# With UBO_STATIC_THIRD_PARTY (the default) they are Debian's static archives, linked into
# each program together with the C++ runtime: the launcher then loads no shared library but
# the C library's, and a fresh start spends no time finding, mapping and relocating a score
# of them before main(). ICU's data is part of the program's read-only image and is only
# read, page by page, when a Unicode operation needs it. The fuzz build, which instruments
# everything with the sanitizers, links the shared libraries.

option(UBO_STATIC_THIRD_PARTY "Link the third-party libraries and the C++ runtime statically" ON)
set(UBO_STATIC_LINK ${UBO_STATIC_THIRD_PARTY})
if(UBO_FUZZ)
  set(UBO_STATIC_LINK OFF)
endif()

# ubo_third_party(NAME LIBRARIES...): the interface target ubo::NAME.
function(ubo_third_party name)
  add_library(ubo::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ubo::${name} INTERFACE ${ARGN})
endfunction()

if(UBO_STATIC_LINK)
  # ubo_static_archive(NAME FILE DEPENDENCIES...): ubo::NAME is the archive FILE, found under
  # a cache name of its own (so that a build folder configured for the shared libraries
  # before finds the archive), with what it needs after it on the link line.
  function(ubo_static_archive name file)
    string(TOUPPER "UBO_ARCHIVE_${name}" var)
    find_library(${var} NAMES ${file} NAMES_PER_DIR REQUIRED)
    add_library(ubo::${name} STATIC IMPORTED GLOBAL)
    set_target_properties(ubo::${name} PROPERTIES IMPORTED_LOCATION ${${var}})
    target_link_libraries(ubo::${name} INTERFACE ${ARGN})
  endfunction()
  ubo_static_archive(zlib libz.a)
  ubo_static_archive(bzip2 libbz2.a)
  ubo_static_archive(lzma liblzma.a Threads::Threads)
  ubo_static_archive(zstd libzstd.a Threads::Threads)
  ubo_static_archive(icudata libicudata.a)
  ubo_static_archive(icuuc libicuuc.a ubo::icudata ${CMAKE_DL_LIBS} Threads::Threads)
  ubo_static_archive(icu libicui18n.a ubo::icuuc)
  ubo_static_archive(png libpng16.a ubo::zlib m)
  ubo_static_archive(jpeg libjpeg.a)
  ubo_static_archive(webp libwebp.a Threads::Threads m)
  ubo_static_archive(brotlicommon libbrotlicommon.a)
  ubo_static_archive(brotlidec libbrotlidec.a ubo::brotlicommon)
  ubo_static_archive(brotlienc libbrotlienc.a ubo::brotlicommon m)
  # Debian ships fmt as a shared library and headers; its compiled part is built into
  # ubo_base (base/fmt_compiled.cpp), so ubo::fmt is the headers alone.
  add_library(ubo::fmt INTERFACE IMPORTED GLOBAL)
  target_include_directories(ubo::fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)

  add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++> -static-libgcc)
else()
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  pkg_check_modules(UBO_PC_LZMA REQUIRED IMPORTED_TARGET liblzma)
  pkg_check_modules(UBO_PC_ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(UBO_PC_WEBP REQUIRED IMPORTED_TARGET libwebp)
  pkg_check_modules(UBO_PC_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  pkg_check_modules(UBO_PC_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

  ubo_third_party(zlib ZLIB::ZLIB)
  ubo_third_party(bzip2 BZip2::BZip2)
  ubo_third_party(lzma PkgConfig::UBO_PC_LZMA)
  ubo_third_party(zstd PkgConfig::UBO_PC_ZSTD)
  ubo_third_party(png PNG::PNG)
  ubo_third_party(jpeg JPEG::JPEG)
  ubo_third_party(webp PkgConfig::UBO_PC_WEBP)
  ubo_third_party(brotlidec PkgConfig::UBO_PC_BROTLIDEC)
  ubo_third_party(brotlienc PkgConfig::UBO_PC_BROTLIENC)
  ubo_third_party(icu ICU::i18n ICU::uc)
  ubo_third_party(fmt fmt::fmt)
endif()

# libarchive is a shared library in every build, and the launcher is not linked against it:
# its zip reader loads it by name on its first use (base/libarchive_linux.cpp), which a plain
# archive, read by the program's own reader, never makes. Linked statically, it brought in
# the initialisers of the ciphers and checksums it needs (nettle's, liblzma's), each asking
# the processor for its features, which a virtual machine answers slowly: a good part of
# every start. ubo::archive_headers is its headers alone; the zip tests, which write
# archives with it, link ubo::archive_shared.
find_package(LibArchive REQUIRED)
add_library(ubo::archive_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(ubo::archive_headers INTERFACE ${LibArchive_INCLUDE_DIRS})
target_link_libraries(ubo::archive_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(ubo::archive_shared INTERFACE IMPORTED GLOBAL)
target_link_libraries(ubo::archive_shared INTERFACE LibArchive::LibArchive)
set(UBO_ARCHIVE_LIBRARY "libarchive.so.13" CACHE STRING
  "The file name the launcher loads libarchive by")

# libcurl and OpenSSL are shared libraries in every build. Debian ships libcurl.a, but not
# the static archives of what it is built with (nghttp2, librtmp, libssh2, libpsl, GSSAPI,
# LDAP), and those shared libraries pull in libcrypto.so themselves: a static libcrypto
# beside them would put two copies of OpenSSL, with two sets of global state, into one
# process. So the program's digests and signature checks use the same shared libcrypto as
# its TLS connections.
#
# libcurl is not linked at all: the launcher loads it by name on its first request
# (updates/curl_api.cpp), so a start that makes no request never maps it and the score of
# libraries it needs. The name is the library's soname, which its ABI has kept since curl
# 7.16.
#
# Nor is libcrypto: ubo_base defines the functions the program calls and loads the library
# by its soname on the first of them (base/libcrypto_linux.cpp), since mapping it, running
# its initialisers and relocating its data cost a start that computes no digest more than
# the rest of the loading together. ubo::crypto_headers is its headers alone; programs of
# the build that call more of OpenSSL than the launcher does (test and generator helpers)
# link OpenSSL::Crypto themselves.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_library(ubo::curl_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(ubo::curl_headers
  INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
set(UBO_CURL_LIBRARY "libcurl.so.4" CACHE STRING "The file name the launcher loads libcurl by")
add_library(ubo::crypto_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(ubo::crypto_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(ubo::crypto_headers INTERFACE ${CMAKE_DL_LIBS})
set(UBO_CRYPTO_LIBRARY "libcrypto.so.3" CACHE STRING
  "The file name the launcher loads libcrypto by")
