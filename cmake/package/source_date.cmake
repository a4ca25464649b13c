# SPDX-License-Identifier: MIT
# Run by cpack after the installation into its staging folder and before
# packing: every file and folder there takes the time of the sources, so the
# packages do not depend on when they were built.
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@${VEX_SOURCE_DATE}" {} +
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the time of the packaged files")
endif()
