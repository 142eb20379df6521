#!/bin/sh
# The strip command of package builds: what Debian's packaging tools remove from
# executables (symbols, the compiler's .comment and .note sections).
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
