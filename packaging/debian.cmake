# Three Debian packages from the install components, through CPack's DEB generator
# (configure with -DQUILLON_DEB=ON, then `cpack -G DEB` in the build folder):
#   libquillon1     the library, its private copy of yyjson, its default model, copyright
#                   and changelog
#   libquillon-dev  header, unversioned link, pkg-config file and CMake package
#   quillon         the command-line tool and quillon-quantize
#   quillon-server  the HTTP server, its systemd unit (not enabled on install) and its
#                   settings file
# scripts/package-deb.sh builds them portably and tests/deb_test.sh installs them with apt,
# on this machine and in a clean Debian 12 root.

set(_deb_version "${PROJECT_VERSION}-1")
set(_packages runtime:libquillon1 development:libquillon-dev tool:quillon server:quillon-server)

# Every package carries /usr/share/doc/PACKAGE/{copyright,changelog.Debian.gz}, as
# Debian policy asks; the changelog is compressed here the way dpkg-dev does it.
set(_changelog_gz "${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/debian")
execute_process(COMMAND gzip -9nc "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog"
                OUTPUT_FILE "${_changelog_gz}" RESULT_VARIABLE _gz)
if (_gz)
    message(FATAL_ERROR "gzip of packaging/changelog failed")
endif()
execute_process(COMMAND gzip -9nc "${QUILLON_MAN_PAGE}"
                OUTPUT_FILE "${CMAKE_BINARY_DIR}/debian/quillon.1.gz")
execute_process(COMMAND gzip -9nc "${QUILLON_QUANTIZE_MAN_PAGE}"
                OUTPUT_FILE "${CMAKE_BINARY_DIR}/debian/quillon-quantize.1.gz")
install(FILES "${CMAKE_BINARY_DIR}/debian/quillon.1.gz" "${CMAKE_BINARY_DIR}/debian/quillon-quantize.1.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
execute_process(COMMAND gzip -9nc "${QUILLON_SERVER_MAN_PAGE}"
                OUTPUT_FILE "${CMAKE_BINARY_DIR}/debian/quillon-server.1.gz")
install(FILES "${CMAKE_BINARY_DIR}/debian/quillon-server.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT server)
# Debian 12 keeps units in /lib; the settings file may hold the key, so only root reads it
install(FILES packaging/quillon-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES packaging/quillon-server.default DESTINATION /etc/default RENAME quillon-server
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT server)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/debian/server")
configure_file(packaging/quillon-server.conffiles "${CMAKE_BINARY_DIR}/debian/server/conffiles" COPYONLY)
foreach (p ${_packages})
    string(REPLACE ":" ";" p "${p}")
    list(GET p 0 component)
    list(GET p 1 name)
    install(FILES packaging/copyright "${_changelog_gz}"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
    string(TOUPPER ${component} C)
    set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${name})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quillon maintainers <maintainers@quillon.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# one source for all three, whose name is also that of the private library folder
set(CPACK_DEBIAN_PACKAGE_SOURCE quillon)

# Debian 12 has no yyjson 0.12, so libquillon1 carries the very libyyjson.so.0 the build
# links against (Debian's own binary) in a folder of its own, which only the library's and
# the tool's RUNPATH name: nothing else on the system sees it or is changed by it.
install(FILES "$<TARGET_FILE:yyjson::yyjson>" RENAME libyyjson.so.0
        DESTINATION "${QUILLON_DEB_PRIVATE_LIBDIR}" COMPONENT runtime)

# dpkg-shlibdeps finds libc, libstdc++, libgcc and libomp5 for the library; it finds yyjson
# in the package itself, through the RUNPATH, and so asks for no package of it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file is written here rather than by CPack, which would list every shared
# object of the package, the private yyjson too, as if libquillon1 offered it to others.
file(WRITE "${CMAKE_BINARY_DIR}/debian/shlibs"
     "libquillon ${PROJECT_VERSION_MAJOR} libquillon1 (= ${_deb_version})\n")
# dpkg's ldconfig trigger, which Debian asks for; CPack still writes its own ldconfig
# calls into postinst and postrm, which are harmless beside it
configure_file(packaging/libquillon1.triggers "${CMAKE_BINARY_DIR}/debian/triggers" COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/debian/shlibs" "${CMAKE_BINARY_DIR}/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquillon1 (= ${_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# dpkg-shlibdeps cannot see the library of the same build, so the tool's dependencies are
# written out: FFmpeg's runtime packages are named after their sonames, as Debian does.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS OFF)
# The tool's yyjson is the one in libquillon1.
set(_tool_depends "libquillon1 (= ${_deb_version})" "libc6 (>= 2.34)")
foreach (lib avformat avcodec swresample avutil)
    string(REGEX MATCH "^[0-9]+" _major "${QUILLON_FFMPEG_lib${lib}_VERSION}")
    list(APPEND _tool_depends "lib${lib}${_major}")
endforeach()
list(JOIN _tool_depends ", " CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
# The server's are the tool's, with libmicrohttpd and the C++ runtime.
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _mhd_version "${QUILLON_MHD_VERSION}")
list(APPEND _tool_depends "libmicrohttpd12 (>= ${_mhd_version})" "libstdc++6 (>= 12)" "libgcc-s1 (>= 3.0)")
list(JOIN _tool_depends ", " CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/server/conffiles")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "offline speech-to-text library on whisper.cpp
Quillon is a small shared library for offline speech-to-text on the CPU, with
a C interface of seven functions: load one whisper.cpp model, transcribe a WAV
file or a buffer of 16 kHz samples, and get one JSON document back.

This package holds the library and its default model, which knows spoken
digit sequences in English, German and Mandarin Chinese.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "offline speech-to-text library on whisper.cpp - development files
Quillon is a small shared library for offline speech-to-text on the CPU, with
a C interface of seven functions.

This package holds the header, the pkg-config file and the CMake package
(find_package(quillon), target quillon::quillon).")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "offline speech-to-text command-line tool on whisper.cpp
Quillon is a small shared library for offline speech-to-text on the CPU.

This package holds the command-line tool, quillon, which transcribes audio and
video files and prints JSON, plain text or SubRip/WebVTT subtitles, and
quillon-quantize, which writes a whisper.cpp model with its weights in a
smaller quantised type.")

set(CPACK_COMPONENT_SERVER_DESCRIPTION "offline speech-to-text server on whisper.cpp, in OpenAI's audio API
Quillon is a small shared library for offline speech-to-text on the CPU.

This package holds quillon-server, which answers OpenAI's audio transcription
and translation API over HTTP with one loaded model, so that OpenAI's clients
and curl can use it, and its systemd unit, quillon-server.service, which is
installed but not enabled.")

include(CPack)
