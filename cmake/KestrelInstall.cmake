# What `cmake --install BUILD --prefix P` puts where (GNU and freedesktop places):
#   P/bin                        kestrel, kestrel-tool
#   P/share/man/man1             kestrel.1, kestrel-tool.1 (when help2man wrote them)
#   P/share/doc/kestrel          README.md, and in docs/ the study guide running-a-study.md and
#                                the pictures the README shows (its links stay right)
#   P/share/kestrel/workflow     the cohort workflow (Snakefile, profiles); it finds both
#                                programs on the PATH
#   P/lib/kestrel                kestrel-window.so    } the window program only
#                                kestrel-tool-plot.so } and kestrel-tool plot
#   P/share/applications         kestrel.desktop      }
#   P/share/icons/hicolor/scalable/apps kestrel.svg   } (KESTREL_BUILD_APP)
#   P/share/mime/packages        kestrel-edf.xml      } the EDF file type
include(GNUInstallDirs)

install(TARGETS kestrel kestrel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

get_property(kestrel_manpages GLOBAL PROPERTY KESTREL_MANPAGES)
if(kestrel_manpages)
    install(FILES ${kestrel_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(KESTREL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrel)
install(FILES README.md DESTINATION ${KESTREL_DOC_DIR})
# The README links the study guide and shows the windows and a night through relative links
# into docs/.
install(FILES docs/running-a-study.md docs/main-window.png docs/progress-window.png
              docs/histogram-window.png docs/night-plot.png
        DESTINATION ${KESTREL_DOC_DIR}/docs)

install(DIRECTORY workflow/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/workflow
        PATTERN ".snakemake" EXCLUDE PATTERN "__pycache__" EXCLUDE)

if(KESTREL_BUILD_APP)
    # The windows, which kestrel loads when it needs them.
    install(TARGETS kestrel_window LIBRARY DESTINATION ${KESTREL_WINDOW_MODULE_DIR})
    # The Qt part of kestrel-tool plot, which kestrel-tool loads for that command.
    install(TARGETS kestrel_tool_plot_module LIBRARY DESTINATION ${KESTREL_WINDOW_MODULE_DIR})
    install(FILES desktop/kestrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES desktop/kestrel.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES desktop/kestrel-edf.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
endif()
