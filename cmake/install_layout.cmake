# Where things go, in the build tree and in an installed prefix alike:
#   <bindir>/            the tools
#   <libdir>/libtarvo.so the plug-in (the host engine opens it by this name)
#   <libdir>/tarvo/      our stand-ins for the platform's and the host
#                        engine's own libraries, kept out of <libdir> so they
#                        never shadow the real ones; found through RUNPATH
#   <includedir>/tarvo/  the host interface headers
#   <libdir>/cmake/tarvo/, <libdir>/pkgconfig/tarvo.pc
include(GNUInstallDirs)

set(TARVO_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tarvo)
set(TARVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)

# The build tree has the installed bin/lib pair, so the tools find the
# plug-in by the same relative path in both. The stand-ins stay beside the
# plug-in there: build-tree RUNPATHs are absolute anyway.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH TARVO_PLUGIN_DIR_FROM_BINDIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# Installed RUNPATHs, relative to each file's own directory.
set(TARVO_PLUGIN_RUNPATH "$ORIGIN/tarvo")
set(TARVO_PRIVATE_LIB_RUNPATH "$ORIGIN")
file(RELATIVE_PATH TARVO_TOOL_RUNPATH ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/tarvo)
set(TARVO_TOOL_RUNPATH "$ORIGIN/${TARVO_TOOL_RUNPATH}")
