# Entry points: `make run` and `make test` set everything up on a fresh Debian/Ubuntu machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make install` puts the program under PREFIX; DESTDIR stages it (packaging, tests).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test bench screenshots install uninstall clean

all: build

deps:
	@bash scripts/install-deps
	@bash scripts/fetch-sources

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/murrelix

test: build
	bash tests/session/run-in-session bash tests/run-all $(BUILD_DIR)

bench: build
	bash bench/run-all $(BUILD_DIR)

screenshots: build
	bash tests/session/run-in-session python3 tests/e2e/screenshots.py $(BUILD_DIR)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Removes what the last install wrote, as CMake listed it (below PREFIX; give the install's DESTDIR).
uninstall:
	@test -f $(BUILD_DIR)/install_manifest.txt || { echo "uninstall: nothing installed from $(BUILD_DIR)" >&2; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -fv -- "$(DESTDIR)$$f"; done < $(BUILD_DIR)/install_manifest.txt
	@rm -f $(BUILD_DIR)/install_manifest.txt

clean:
	rm -rf $(BUILD_DIR)
