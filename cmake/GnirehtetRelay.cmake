# The real gnirehtet relay that the program carries, built from its public source with
# Debian's Rust toolchain and packaged crates. Sets bundled_relay, bundled_relay_target and
# bundled_relay_routes; where it cannot be built, stops configuring with one line that says
# what is missing and how to get a relay.
#
# The source folder may be read-only: cargo gets a target folder and a home of its own in
# the build folder, and --frozen keeps it from writing the lock file there.

set(TERNIL_RELAY_SOURCE "${CMAKE_SOURCE_DIR}/../shared/gnirehtet-relay-2.5.1" CACHE PATH
    "The gnirehtet relay's source, built and bundled when TERNIL_RELAY is empty")
get_filename_component(relay_source "${TERNIL_RELAY_SOURCE}" ABSOLUTE)

# Debian's cargo first: the packaged crates are the ones its rustc was built against.
find_program(TERNIL_CARGO cargo HINTS /usr/bin)
if(TERNIL_CARGO)
    get_filename_component(cargo_dir "${TERNIL_CARGO}" DIRECTORY)
    find_program(TERNIL_RUSTC rustc HINTS "${cargo_dir}")
endif()
# The relay's .cargo/config.toml takes its crates from here (librust-*-dev).
set(relay_crates /usr/share/cargo/registry)
file(GLOB relay_mio "${relay_crates}/mio-0.6*")

set(relay_missing "")
if(NOT EXISTS "${relay_source}/Cargo.toml")
    set(relay_missing "no relay source at ${relay_source}: put gnirehtet-relay-2.5.1 there or name its folder with -DTERNIL_RELAY_SOURCE=/path")
elseif(NOT EXISTS "${TERNIL_CARGO}" OR NOT EXISTS "${TERNIL_RUSTC}")
    set(relay_missing "cargo or rustc not found: scripts/setup-debian.sh installs them")
elseif(NOT relay_mio)
    set(relay_missing "Debian's Rust crates are not in ${relay_crates}: scripts/setup-debian.sh installs them")
endif()
if(relay_missing)
    message(FATAL_ERROR "Relay: cannot build the gnirehtet relay, ${relay_missing}; or name a relay program with -DTERNIL_RELAY=/path/to/gnirehtet")
endif()

set(relay_target_dir "${CMAKE_BINARY_DIR}/gnirehtet-relay")
set(bundled_relay "${relay_target_dir}/release/gnirehtet")
file(GLOB_RECURSE relay_sources CONFIGURE_DEPENDS "${relay_source}/src/*.rs")
# One job: the C++ build runs beside it on a machine that is shared.
add_custom_command(OUTPUT "${bundled_relay}"
    COMMAND ${CMAKE_COMMAND} -E env
        "CARGO_TARGET_DIR=${relay_target_dir}" "CARGO_HOME=${relay_target_dir}/cargo-home"
        "RUSTC=${TERNIL_RUSTC}"
        "${TERNIL_CARGO}" build --release --frozen --jobs 1 --quiet
    # cargo leaves the file's time alone when nothing changed.
    COMMAND ${CMAKE_COMMAND} -E touch "${bundled_relay}"
    WORKING_DIRECTORY "${relay_source}"
    DEPENDS ${relay_sources} "${relay_source}/Cargo.toml" "${relay_source}/Cargo.lock"
    COMMENT "Building the gnirehtet relay from ${relay_source}"
    VERBATIM)
add_custom_target(gnirehtet-relay ALL DEPENDS "${bundled_relay}")
set(bundled_relay_target gnirehtet-relay)
set(bundled_relay_routes ON)
message(STATUS "Relay: bundling the gnirehtet relay built from ${relay_source}")
