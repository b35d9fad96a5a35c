# Third-party packages, all from Debian 12 (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

# cpp-httplib ships a shared library and a pkg-config file on Debian.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(zir::httplib ALIAS PkgConfig::HTTPLIB)

if(ZIR_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(ZIR_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# The desktop applications' GUI (Qt 6 Widgets).
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
if(ZIR_BUILD_TESTS)
    find_package(Qt6 REQUIRED COMPONENTS Test)
endif()
