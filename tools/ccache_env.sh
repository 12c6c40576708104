# Sourced by the build scripts: one compiler cache for every checkout of the
# project on this machine (a fresh clone compiles what an earlier checkout
# already compiled from the same text). Paths are hashed relative to the
# checkout, so the cache does not depend on where the clone lies.
# Expects $root, the checkout.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondrel-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Depend mode: a compile the cache has not seen is hashed from the compiler's
# own dependency list (-MD) rather than by running the preprocessor first, which
# a cold build would otherwise pay once more per file.
export CCACHE_DEPEND="${CCACHE_DEPEND:-true}"
