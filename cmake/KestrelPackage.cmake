# The Debian package: `cpack -G DEB` in the build folder (or scripts/package) writes
# kestrel_VERSION_ARCH.deb with what KestrelInstall.cmake installs, under /usr. Its
# dependencies are those of the programs' shared libraries, found by dpkg-shlibdeps; the
# cohort workflow's Snakemake is only suggested.
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "Kestrel developers")
# The Maintainer field; a lab that builds its own package names itself here.
set(KESTREL_PACKAGE_MAINTAINER "Kestrel developers <kestrel@localhost>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "microcontinuity analysis of sleep EEG")
# The long description, in lines of at most 80 characters as Debian's control files have them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Kestrel reads one signal of an EDF or EDF+ sleep recording and computes, for\n"
    "every second of the night, the SU and SS traces of two recursive filters, the\n"
    "noise floor piB, artefact counters, smoothed traces, microcontinuity events\n"
    "and gain. It writes a 14-signal EDF results file, and runs in a window or\n"
    "unattended on servers without a display.\n"
    "\n"
    "kestrel-tool reads, summarises and draws EDF files and results; a Snakemake\n"
    "workflow in /usr/share/kestrel/workflow runs a whole cohort.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS snakemake)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
