# Every outside library, found once, as a pkg:: target that the folders
# link by name. Included by the top-level CMakeLists.txt before any folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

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

# pkg_library(<name> <target>...): pkg::<name> stands for the targets.
function(pkg_library name)
  add_library(pkg::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(pkg::${name} INTERFACE ${ARGN})
endfunction()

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
