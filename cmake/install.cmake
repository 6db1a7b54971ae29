# Installation: the programs in bin, the solver's libraries in lib, its public headers in
# include/gpugmres (public_headers.cmake has the list), and a CMake package so that another
# project builds against them with
#   find_package(GpuGmres REQUIRED)
#   target_link_libraries(app PRIVATE GpuGmres::linalg)   # and GpuGmres::io for the readers
#   #include <gpugmres/gmres.h>
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GG_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/GpuGmres)
include(${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake)

# The libraries, under names that cannot be mistaken for a system BLAS. Their users include the
# public headers by their installed names (<gpugmres/gmres.h>), generated into the build tree
# from the sources (public_headers.cmake).
set(gg_libraries blas linalg gmresio)
set_target_properties(blas PROPERTIES OUTPUT_NAME gpugmres_blas EXPORT_NAME blas)
set_target_properties(linalg PROPERTIES OUTPUT_NAME gpugmres_linalg EXPORT_NAME linalg)
set_target_properties(gmresio PROPERTIES OUTPUT_NAME gpugmres_io EXPORT_NAME io)
gg_generate_public_headers(${CMAKE_BINARY_DIR}/public_include gg_installed_headers ${GG_PUBLIC_HEADERS}
                           ${GG_PUBLIC_IO_HEADERS})
foreach(lib IN LISTS gg_libraries)
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
foreach(header IN LISTS gg_installed_headers)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${CMAKE_BINARY_DIR}/public_include/gpugmres/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gpugmres/${subdir})
endforeach()

install(TARGETS ${gg_libraries} EXPORT GpuGmresTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT GpuGmresTargets NAMESPACE GpuGmres:: DESTINATION ${GG_INSTALL_CMAKEDIR})

foreach(program gpu-gmres gmres-console gmres-bench gmres-solve)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/GpuGmresConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/GpuGmresConfig.cmake
                              INSTALL_DESTINATION ${GG_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/GpuGmresConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/GpuGmresConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/GpuGmresConfigVersion.cmake
        DESTINATION ${GG_INSTALL_CMAKEDIR})
