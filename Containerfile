# wrenfold's container image, for `podman build` and `docker build`:
#   v=$(sh scripts/version.sh)
#   podman build --format docker --build-arg VERSION="$v" -t wrenfold -t "wrenfold:$(sh scripts/version.sh --tag)" .
#   docker build -f Containerfile --build-arg VERSION="$v" -t wrenfold -t "wrenfold:$(sh scripts/version.sh --tag)" .
# --format docker keeps the HEALTHCHECK, which the OCI format has no field for.
# The README's "In a container" says how to run it.

FROM debian:trixie-slim AS build
# Bounds the compiler's jobs on a shared machine; empty means one per CPU.
ARG JOBS=
WORKDIR /src
# The package list alone first, so that a change to the code reuses the
# layer with the compiler and the libraries.
COPY scripts/install-deps.sh scripts/
RUN scripts/install-deps.sh --server && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DWRENFOLD_TESTS=OFF >/dev/null \
 && cmake --build /build -j"${JOBS:-$(nproc)}" --target wrenfold wrenfold-check-config \
 && install -D -s -m 755 /build/wrenfold /out/usr/bin/wrenfold \
 && install -D -s -m 755 /build/wrenfold-check-config /out/usr/libexec/wrenfold/wrenfold-check-config \
 && install -D -m 644 -t /out/usr/share/wrenfold/templates templates/*.html \
 && install -D -m 644 contrib/container/config.toml /out/usr/share/wrenfold/config.toml \
 && install -D -m 755 -t /out/usr/libexec/wrenfold contrib/container/entrypoint contrib/container/healthcheck
# The runtime stage's packages: those that own the libraries the binary
# loads, found here rather than listed by hand, so they follow the release
# (Boost's version is in the package names).
RUN for lib in $(ldd /build/wrenfold | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do \
      dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib" || exit 1; \
    done >/tmp/owners \
 && cut -d: -f1 /tmp/owners | sort -u >/out/runtime-packages \
 && cat /out/runtime-packages

FROM debian:trixie-slim
# Only what the base lacks: libraries it already has (libc, libstdc++)
# stay at its versions rather than adding a second copy in this layer; a
# newer base brings their updates.
COPY --from=build /out/runtime-packages /tmp/
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive xargs -a /tmp/runtime-packages \
      apt-get install -y -qq --no-install-recommends --no-upgrade >/dev/null \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log /tmp/runtime-packages
# The image's own user; any other (--user UID:GID) works as well, since
# nothing it needs is owned by this one but the empty state directory.
# The state directory is 0700: config.toml holds the password hash.
RUN groupadd --gid 10001 wrenfold \
 && useradd --uid 10001 --gid 10001 --no-create-home \
      --home-dir /var/lib/wrenfold --shell /usr/sbin/nologin wrenfold \
 && install -d -m 700 -o wrenfold -g wrenfold /var/lib/wrenfold
COPY --from=build /out/usr /usr
# The build context has no .git, so the version comes as a build argument
# (scripts/version.sh prints it): the image's label, and a file. The file
# also keeps the label fresh: podman's layer cache doesn't tell a LABEL
# with another argument from the one before, but does a RUN.
ARG VERSION=
RUN printf '%s\n' "${VERSION}" >/usr/share/wrenfold/version
LABEL org.opencontainers.image.title=wrenfold org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses=MIT
USER 10001:10001
WORKDIR /var/lib/wrenfold
VOLUME /var/lib/wrenfold
EXPOSE 8080
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
  CMD ["/usr/libexec/wrenfold/healthcheck"]
ENTRYPOINT ["/usr/libexec/wrenfold/entrypoint"]
