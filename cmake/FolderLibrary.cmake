# One library per source folder, as the stream server and the SDK's core are built: the
# folder is the library's only include root, so its headers reach exactly the libraries
# that link it (the arrows it declares), and a wrong-way include does not compile.
#
#   folder_library(<target> <folder> SOURCES <files...> DEPENDS <libraries...>)
#
# <folder> and <files> are relative to the calling CMakeLists.txt.
function(folder_library target folder)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
endfunction()
