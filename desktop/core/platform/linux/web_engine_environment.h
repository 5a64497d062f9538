#pragma once
// Variables of the environment meant for the web engine's processes alone.
//
// The web engine reads some of its settings from the environment only, in
// this process and in the web processes it starts, which inherit ours.
// Programs we start for the user (a browser, a file manager) are not ours
// to tune: they get the environment without these variables.

#include <string>
#include <vector>

namespace vesk::platform {

// Sets name=value unless the user's environment already names it, and keeps
// the name, whoever set it, from the programs we start. Call before any
// thread starts: the environment is not safe to change while another thread
// reads it.
void set_for_web_engine(const char* name, const char* value);

// The environment for a program we start: ours without the variables set
// for the web engine, as "NAME=value" entries.
std::vector<std::string> environment_for_programs();

// The names set_for_web_engine() was given.
const std::vector<std::string>& web_engine_variables();

}  // namespace vesk::platform
