// Puts new content in place of the file that a path leads to, whole or not
// at all, without disturbing what else the path is made of.
#ifndef FILE_REPLACEMENT_H
#define FILE_REPLACEMENT_H

#include <string>

// Writes content, complete, into a new file beside the file that path leads
// to once its symbolic links are followed (temporaryStem followed by six
// random characters, in that file's folder), then renames it over that file.
// A link at the path stays a link. A replaced file's mode, and its owner and
// group as far as the user may set them, carry over; a new file gets 0666
// less the umask. A path that leads to anything but a regular file or a
// missing one (a device, a FIFO, a folder) or to the program's own standard
// output or error is left alone and never opened. False when the file could
// not be replaced, with the reason; the file is then as it was, and no
// temporary file is left.
bool replace_file(const std::string &path, const std::string &content, const std::string &temporaryStem,
                  std::string &reason) noexcept;

#endif
