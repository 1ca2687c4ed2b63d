// A model of how the shell reads one word of a command line, for the
// single-quoted words that shell_quote makes, and the real shell to check it.
#ifndef SHELL_WORD_H
#define SHELL_WORD_H

#include <string>

namespace shellword {

// Reads text as the shell reads it in argument position, for text made only
// of single-quoted parts, backslash-escaped characters and plain characters
// that need no quoting (letters, digits and %+,-./:@_). On success word is
// the one argument the shell makes of it. Returns false for anything else
// (an unclosed quote, a blank, an operator, an expansion, a double quote,
// empty text...): such text is not one word of this kind.
bool read_word(const std::string &text, std::string &word);

// Has /bin/sh run "printf '<%s>' TEXT" and returns what it printed, or
// false when the shell could not be run. For a TEXT that is one word the
// output is that word between < and >.
bool shell_printf(const std::string &text, std::string &printed);

} // namespace shellword

#endif
