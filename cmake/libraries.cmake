# Every outside library, found once, as a pkg:: target that the folders
# link by name. Included by the top-level CMakeLists.txt before any folder.
#
# PKG_STATIC_PREFIX names a prefix of static libraries (scripts/static
# builds it): every library is then linked from its .a, those under the
# prefix before the system's, with what each needs in turn (pkg-config
# --static), and the programs are linked -static.
set(PKG_STATIC_PREFIX "" CACHE PATH "Link statically, preferring the archives under this prefix")
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# pkg_library(<name> <target>...): pkg::<name> stands for the targets.
function(pkg_library name)
  add_library(pkg::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(pkg::${name} INTERFACE ${ARGN})
endfunction()

if(PKG_STATIC_PREFIX)
  set(ENV{PKG_CONFIG_PATH} "${PKG_STATIC_PREFIX}/lib/pkgconfig")
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  list(PREPEND CMAKE_PREFIX_PATH ${PKG_STATIC_PREFIX})
  add_link_options(-static)

  # pkg_static_module(<name> <module>): pkg::<name> from the module's
  # static flags.
  function(pkg_static_module name module)
    pkg_check_modules(PKG_S_${name} REQUIRED ${module})
    add_library(pkg::${name} INTERFACE IMPORTED GLOBAL)
    target_include_directories(pkg::${name} INTERFACE ${PKG_S_${name}_STATIC_INCLUDE_DIRS})
    target_compile_options(pkg::${name} INTERFACE ${PKG_S_${name}_STATIC_CFLAGS_OTHER})
    target_link_directories(pkg::${name} INTERFACE ${PKG_S_${name}_STATIC_LIBRARY_DIRS})
    target_link_libraries(pkg::${name} INTERFACE ${PKG_S_${name}_STATIC_LIBRARIES} ${PKG_S_${name}_STATIC_LDFLAGS_OTHER})
  endfunction()

  find_package(BZip2 REQUIRED)
  pkg_library(bzip2 BZip2::BZip2)
  find_library(PKG_SNAPPY_ARCHIVE snappy REQUIRED)
  pkg_library(snappy ${PKG_SNAPPY_ARCHIVE})
  foreach(row zlib:zlib ssl:libssl crypto:libcrypto curl:libcurl isal:libisal lzma:liblzma zstd:libzstd
              lz4:liblz4 brotlidec:libbrotlidec brotlienc:libbrotlienc archive:libarchive)
    string(REPLACE ":" ";" row "${row}")
    pkg_static_module(${row})
  endforeach()
  return()
endif()

find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# snappy through its CMake package (libsnappy-dev has a pkg-config file
# too; one way is enough).
find_package(Snappy CONFIG REQUIRED)
pkg_check_modules(PKG_ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(PKG_LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(PKG_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PKG_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(PKG_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PKG_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(PKG_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

pkg_library(zlib ZLIB::ZLIB)
pkg_library(bzip2 BZip2::BZip2)
pkg_library(ssl OpenSSL::SSL)
pkg_library(crypto OpenSSL::Crypto)
pkg_library(curl CURL::libcurl)
pkg_library(snappy Snappy::snappy)
pkg_library(isal PkgConfig::PKG_ISAL)
pkg_library(lzma PkgConfig::PKG_LZMA)
pkg_library(zstd PkgConfig::PKG_ZSTD)
pkg_library(lz4 PkgConfig::PKG_LZ4)
pkg_library(brotlidec PkgConfig::PKG_BROTLIDEC)
pkg_library(brotlienc PkgConfig::PKG_BROTLIENC)
pkg_library(archive PkgConfig::PKG_LIBARCHIVE)
