# Front door for newcomers and CI. Every target installs what it needs.
#   make run    build the three programs (Release) and start braid on PORT
#               (default 7162)
#   make test   build and run the whole test suite
#   make bench  build and run the benchmark (results in bench/results.md)
#   make demo   watch a session survive its links being reset (needs ports
#               7162, 7443 and 9000 free)
#   make cluster  three braid processes behind HAProxy, 1000 sessions of three
#               links each, and where they landed (needs ports 7162-7164,
#               7443 and 9000 free)
#   make fuzz   build the libFuzzer targets with clang and run each for
#               FUZZ_SECONDS (default 60) over its corpus
#   make package  build the Debian package (build-package/braid_*.deb) and
#               check it without installing it

PORT  ?= 7162
BUILD ?= build
# Tests run four at a time, whatever the CPUs: they start real processes and
# keep to timing rules, but spend most of their time waiting (on peers, on
# limits of 10 s and more), so four keep two CPUs busy without missing a rule,
# under either sanitizer too. Compiling uses every CPU.
JOBS  ?= 4
BUILD_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := g++ cmake make libboost-dev libssl-dev googletest libgtest-dev haproxy openssl \
            curl iperf3 socat python3 logrotate prometheus nftables iproute2 \
            redis-server redis-tools
# Compiles go through ccache (below).
PACKAGES += ccache
# The benchmark: its plots; the lossy, dark-link and slow-link tests' network
# namespace (nftables drops, tc's HTB, ip's MPTCP endpoints); Redis with
# redis-benchmark for its redis test (the redis-server package also starts a
# Redis service of its own, which the test does not use: it runs a Redis of
# its own on a free port).
BENCH_PACKAGES := python3 python3-matplotlib nftables iproute2 redis-server redis-tools vde-switch vde-wirefilter
# Fuzzing: clang and its libFuzzer runtime (and sanitizer runtimes).
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_intake fuzz_session fuzz_local fuzz_tunnel fuzz_core
# Building and checking the Debian package.
PACKAGE_PACKAGES := dpkg-dev file systemd logrotate lintian help2man

# Every tree is configured to compile through ccache, whose cache outlives the
# trees (~/.cache/ccache, or CCACHE_DIR; 5 GB at most): a rebuild, another
# tree with the same flags (make package after make test) or a fresh clone
# at the same place compiles only what changed. Paths under this directory are
# hashed as relative ones, so that clones elsewhere share the cache too.
CONFIGURE := cmake -S . -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps bench-deps fuzz-deps package-deps build programs run test bench demo cluster package sanitize fuzz clean

# Installs whichever of the named Debian packages are missing.
define install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	fi
endef

deps:
	$(call install,$(PACKAGES))

bench-deps:
	$(call install,$(BENCH_PACKAGES))

fuzz-deps:
	$(call install,$(FUZZ_PACKAGES))

package-deps: deps
	$(call install,$(PACKAGE_PACKAGES))

build: deps
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j$(BUILD_JOBS)

# braid, braid-connect and braid-forward alone, quietly: the compiler's
# output goes to $(BUILD)/programs.log, shown only if the build fails.
programs: deps
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@echo "building braid, braid-connect and braid-forward in $(BUILD)/ (log: $(BUILD)/programs.log)"
	@cmake --build $(BUILD) -j$(BUILD_JOBS) --target braid braid-connect braid-forward \
	  >$(BUILD)/programs.log 2>&1 || { cat $(BUILD)/programs.log; exit 1; }

run: programs
	$(BUILD)/braid $(PORT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

bench: build bench-deps
	$(BUILD)/bench/braid-bench --reps 5

demo: build
	BUILD=$(BUILD) scripts/demo.sh

cluster: build
	BUILD=$(BUILD) scripts/cluster.sh

# Release build of the programs only, installed under /usr in the package.
package: package-deps
	$(CONFIGURE) -B $(BUILD)-package -DCMAKE_BUILD_TYPE=Release -DBRAID_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build $(BUILD)-package -j$(BUILD_JOBS)
	rm -f $(BUILD)-package/braid_*.deb
	cd $(BUILD)-package && cpack
	deploy/debian/check-package.sh $(BUILD)-package/braid_*.deb

# The suite under AddressSanitizer/UndefinedBehaviorSanitizer, or
# ThreadSanitizer with SANITIZE=thread. The benchmark and its smoke test are
# make test's alone; the fuzz corpora are replayed under ASan/UBSan as well,
# not under TSan (each fuzz target runs in one thread).
SANITIZE ?= address,undefined
SANITIZE_PARTS = -DBRAID_BENCH=OFF $(if $(findstring thread,$(SANITIZE)),-DBRAID_FUZZ_REPLAYS=OFF)
sanitize: deps
	$(CONFIGURE) -B $(BUILD)-$(subst $(comma),-,$(SANITIZE)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAID_SANITIZE=$(SANITIZE) $(SANITIZE_PARTS) >/dev/null
	cmake --build $(BUILD)-$(subst $(comma),-,$(SANITIZE)) -j$(BUILD_JOBS)
	cd $(BUILD)-$(subst $(comma),-,$(SANITIZE)) && ctest --output-on-failure -j$(JOBS) --timeout 600

comma := ,

# Each target fuzzes for FUZZ_SECONDS from its checked-in corpus
# (tests/fuzz/corpus/<target>); what it finds goes to $(BUILD)-fuzz/corpus/<target>,
# a crashing input to $(BUILD)-fuzz/<target>-crash-*, the run's output to
# $(BUILD)-fuzz/<target>.log. A fault stops the run with the target's report.
fuzz: deps fuzz-deps
	$(CONFIGURE) -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRAID_FUZZ=ON -DBRAID_TESTS=OFF -DBRAID_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)-fuzz -j$(BUILD_JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)-fuzz/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s (log: $(BUILD)-fuzz/$$t.log)"; \
	  $(BUILD)-fuzz/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=60 \
	    -artifact_prefix=$(BUILD)-fuzz/$$t- -print_final_stats=1 \
	    $(BUILD)-fuzz/corpus/$$t tests/fuzz/corpus/$$t >$(BUILD)-fuzz/$$t.log 2>&1 \
	    || { tail -n 60 $(BUILD)-fuzz/$$t.log; exit 1; }; \
	  grep -E "^#[0-9]+[[:space:]]+DONE|^Done|stat::number_of_executed_units|stat::peak_rss_mb" $(BUILD)-fuzz/$$t.log; \
	done

clean:
	rm -rf $(BUILD) $(BUILD)-*
