#pragma once
// The program's own command line, kept for a restart and for the
// single-instance hand-over.
//
// Threading: set once in main() before any thread starts; read anywhere.

#include <string>
#include <vector>

namespace vesk::shell {

void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

}  // namespace vesk::shell
