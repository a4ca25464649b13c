# SPDX-License-Identifier: MIT
# find_package(vex CONFIG): the imported targets vex::support, vex::search
# and vex::pipeline, each bringing the ones it depends on.
include("${CMAKE_CURRENT_LIST_DIR}/vex-targets.cmake")
