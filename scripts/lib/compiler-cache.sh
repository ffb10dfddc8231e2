# Sourced by the build scripts: the compiler cache lives outside the clone, so a rebuild on
# the same machine (a second clone, the next CI run) compiles only what changed. Paths are
# hashed relative to the clone, so clones in different folders share the entries.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/camera-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# A miss compiles once: the entry is keyed on the dependency file the compiler writes
# (-MD), not on a separate run of the preprocessor (3 % less processor time from nothing).
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
# The test programs share a precompiled header: let the cache take it as it is.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
