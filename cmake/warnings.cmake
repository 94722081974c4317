# The warnings of every target, the fuzz targets included, so that a fault one compiler build
# would flag is flagged in all of them.
set(TARNWICK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wconversion)
