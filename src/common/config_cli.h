// varchive-config: reads and writes single settings of the configuration file from the
// command line, as the service reads them and as the console writes them.
//
//   varchive-config get SECTION KEY [--type text|int|bool|time|datetime]
//   varchive-config set SECTION KEY VALUE
//   varchive-config set SECTION KEY -        (the value is the first line of standard
//                                            input, so that a password never shows in
//                                            the process list)
//   varchive-config unset SECTION KEY        (removes the key: the programs take its
//                                            default)
//   varchive-config list                     (every setting with its value and default;
//                                            passwords hidden)
//   varchive-config keys                     (every key the programs know, "SECTION KEY"
//                                            and the words it takes, for completion)
//   varchive-config man                      (the manual page vconfig.ini(5), in roff)
//
// get prints the value (scrambled keys descrambled) and exits 0, or prints nothing and
// exits 1 when the key is missing or its value is not of the type. The type defaults to
// the key's own type. set stores the value in the key's own encoding (scrambled keys
// scrambled, Booleans as 1 or 0) and exits 0, or 1 when the file cannot be written. unset
// exits 0 when it removed the key, 1 when the key was not set or the file cannot be
// written.
// Bad usage or a value that is not of the key's type exits 2 with a message.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <span>
#include <string>

namespace va {

int RunConfigCli(std::span<const std::string> args, const std::filesystem::path& config_file,
                 std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace va
