# Developer entry points. `make demo` and `make test` are the README's two
# commands; both work on a fresh Debian machine.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
RELEASE := build/release
DEBUG := build/debug

.PHONY: deps build install package demo test bench fuzz clean format board

deps:
	./scripts/install-deps.sh

# Warnings are errors in these builds; WERROR=OFF relaxes that for a compiler
# newer than the one the code is checked with.
WERROR ?= ON

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_WERROR=$(WERROR)

# The program with its completion scripts and manual pages.
build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target orvane orvane_shell_files

install: build
	cmake --install $(RELEASE) --prefix $(PREFIX) --strip

# The Debian package, in build/release/package/.
package: build
	cmake --build $(RELEASE) -j $(JOBS) --target package

# Installs everything, then runs the program's main job.
demo: install
	./scripts/demo.sh

$(DEBUG)/build.ninja:
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_WERROR=$(WERROR)

# The web board's npm packages, exactly as the lockfile pins them.
BOARD_MODULES := board/node_modules/.orvane-npm-ci
$(BOARD_MODULES): board/package.json board/package-lock.json
	@node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' || \
	  { echo "the web board needs Node.js 20 or newer (node --version: $$(node --version))"; exit 1; }
	cd board && npm ci --no-audit --no-fund
	touch $@

# The real chat runtimes the loop tests drive, pinned by their lockfile.
CLIENT_MODULES := tests/clients/node_modules/.orvane-npm-ci
$(CLIENT_MODULES): tests/clients/package.json tests/clients/package-lock.json
	cd tests/clients && npm ci --no-audit --no-fund
	touch $@

# Rebuilds board/dist from the sources (commit the result).
board: $(BOARD_MODULES)
	cd board && npm run build

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer, the web
# board's unit and browser tests, and the loop with the real chat runtimes. The release binary is built too:
# optimised builds warn about things debug builds do not see.
test: deps $(BOARD_MODULES) $(CLIENT_MODULES) $(DEBUG)/build.ninja $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target orvane
	cmake --build $(DEBUG) -j $(JOBS)
	cd $(DEBUG) && ctest --output-on-failure -j $(JOBS)

bench: deps $(BOARD_MODULES)
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./bench/run.sh build/bench

fuzz: deps
	CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target parse_fuzz lint_fuzz control_fuzz http_request_fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
