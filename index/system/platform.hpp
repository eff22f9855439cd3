// Which of its platform parts this build uses, decided in this one place:
// the Linux ones (the listing read with getdents64 and opened beneath the
// root, the file that a line count reads with pread) where the system is
// Linux and the build was not asked for the portable ones, and otherwise the
// portable ones, std::filesystem and std::ifstream, which every platform has
// (Windows among them). CMake compiles the files of the parts chosen here,
// by the same rule (CMakeLists.txt, ORVANE_PORTABLE).
#pragma once

#if defined(__linux__) && !defined(ORVANE_PORTABLE)
#define ORVANE_LINUX_PARTS 1
#else
#define ORVANE_LINUX_PARTS 0
#endif
