# The two commands a newcomer needs: `make demo` and `make test`. Both set the
# machine up first (scripts/setup is idempotent).

PYTHON := $(CURDIR)/.venv/bin/python
# The free-threaded CPython 3.13's environment (scripts/setup ft).
PYTHON_FT := $(CURDIR)/.venv-ft/bin/python
JOBS := $(shell nproc)
# ccache serves a compile that an earlier build made from the same
# preprocessed text with the same options: the core tests' second build
# compiles only the files that the other systems' replacements change.
COMPILER_LAUNCHER := ccache
CMAKE_COMMON := -DWORKTREE_RUNTIME_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER=$(COMPILER_LAUNCHER)

FUZZ_SECONDS ?= 30
FUZZ_HARNESSES = $(basename $(notdir $(wildcard tests/fuzz/*_fuzz.cpp)))

.PHONY: all setup install demo test layers core-tests core-tests-fallbacks python-tests stubtest sanitizer-tests wheel sdist \
	wheel-test fuzz check-portable bench setup-ft install-ft test-ft sanitizer-tests-ft wheel-ft wheel-test-ft \
	test-trixie test-aarch64 windows test-windows demo-windows clean

all: install

setup:
	scripts/setup

setup-ft:
	scripts/setup ft

# Builds the module's wheel with -Werror by the project's own backend, as
# `pip install .` would (a Release build), into <build dir>/unrepaired, and
# installs it into the interpreter's environment. make wheel repairs that same
# wheel: $(call install_module,python,build dir)
define install_module
	rm -rf $(2)/unrepaired
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(1) -m pip wheel --quiet --disable-pip-version-check --no-build-isolation \
		--no-deps -C build-dir=$(2) -C cmake.define.WORKTREE_RUNTIME_WERROR=ON \
		-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(COMPILER_LAUNCHER) -w $(2)/unrepaired .
	$(1) -m pip install --quiet --disable-pip-version-check --no-deps --force-reinstall $(2)/unrepaired/*.whl
endef

install: setup
	$(call install_module,$(PYTHON),build/wheel)

demo: install
	$(PYTHON) examples/demo.py

# Every phase runs even when an earlier one failed; the run ends with a
# summary screen, and each phase's output stays in build/test-logs/.
test:
	+scripts/test_phases setup install -- layers core-tests core-tests-fallbacks python-tests stubtest \
		sanitizer-tests wheel-test

# No core folder includes a header of a folder above it.
layers: setup
	$(PYTHON) scripts/check_layers

core-tests: setup
	cmake -S . -B build/core -DWORKTREE_RUNTIME_EXTENSION=OFF -DWORKTREE_RUNTIME_CORE_TESTS=ON $(CMAKE_COMMON)
	cmake --build build/core -j $(JOBS)
	ctest --test-dir build/core --output-on-failure -j $(JOBS)

# The core tests again, with the replacements that other systems need for the
# Linux-only calls (see platform/linux_calls.hpp) taken on Linux too: a rename
# that refuses to replace made of a link and an unlink, BSD locks, the walk
# in place of openat2, polling for a child's exit, pipe then FD_CLOEXEC.
core-tests-fallbacks: setup
	cmake -S . -B build/core-fallbacks -DWORKTREE_RUNTIME_EXTENSION=OFF -DWORKTREE_RUNTIME_CORE_TESTS=ON \
		-DWORKTREE_RUNTIME_PORTABLE_FALLBACKS=ON $(CMAKE_COMMON)
	cmake --build build/core-fallbacks -j $(JOBS)
	ctest --test-dir build/core-fallbacks --output-on-failure -j $(JOBS)

python-tests: install
	WORKTREE_RUNTIME_EXPECTED_MODULE=$(CURDIR)/.venv/lib $(PYTHON) -m pytest -q

stubtest: install
	MYPYPATH=$(CURDIR) $(PYTHON) -m mypy.stubtest _worktree_runtime_native

# The Python tests against the sanitizer build in a build directory, the
# sanitizers' runtimes loaded into the interpreter, which is not instrumented
# itself, so its leaks are not reported:
# $(call sanitized_python_tests,python,build dir,more environment)
define sanitized_python_tests
	compiler=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(2)/CMakeCache.txt); \
	LD_PRELOAD=$$($$compiler -print-file-name=libasan.so):$$($$compiler -print-file-name=libubsan.so) ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(3) \
		PYTHONPATH=$(CURDIR)/$(2) WORKTREE_RUNTIME_EXPECTED_MODULE=$(CURDIR)/$(2) \
		$(1) -m pytest -q -p no:cacheprovider
endef

# The core tests and the same Python tests against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. The core tests run with
# leak detection; the interpreter allocates its objects with malloc, where
# AddressSanitizer sees them.
sanitizer-tests: setup
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DWORKTREE_RUNTIME_SANITIZE=ON \
		-DWORKTREE_RUNTIME_CORE_TESTS=ON -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_COMMON)
	cmake --build build/sanitize -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)
	$(call sanitized_python_tests,$(PYTHON),build/sanitize,PYTHONMALLOC=malloc)

# A wheel that pip installs where there is no compiler and no -dev package:
# auditwheel copies into the installed module's wheel every library outside
# the manylinux policy and tags it with the oldest manylinux that this
# machine's glibc allows. Each interpreter's wheel replaces only its own in
# dist/: $(call repair_wheel,python,build dir,ABI tag)
define repair_wheel
	rm -f dist/*-$(3)-*.whl
	PATH=$(dir $(1)):$$PATH auditwheel repair --wheel-dir dist $(2)/unrepaired/*.whl
endef

wheel: install
	$(call repair_wheel,$(PYTHON),build/wheel,cp313-cp313)

# The source distribution: the files the build reads (pyproject.toml lists them).
sdist: setup
	rm -f dist/*.tar.gz
	$(PYTHON) -m build --sdist --no-isolation --outdir dist .

# Installs the wheel into a new environment outside the tree and checks that
# it stands on its own: its libraries, the demo, its tag and its stubs.
wheel-test: wheel
	WORKTREE_RUNTIME_WHEEL="$$(echo dist/*-cp313-cp313-*.whl)" \
		$(PYTHON) -m pytest -q -p no:cacheprovider tests/wheel

# The same for the free-threaded CPython 3.13 (built once, outside the tree,
# by scripts/setup ft): the module in .venv-ft, the whole Python suite and
# stubtest under it with the GIL off, and its own cp313t wheel.
install-ft: setup-ft
	$(call install_module,$(PYTHON_FT),build/wheel-ft)

test-ft: install-ft
	WORKTREE_RUNTIME_EXPECTED_MODULE=$(CURDIR)/.venv-ft/lib $(PYTHON_FT) -m pytest -q
	MYPYPATH=$(CURDIR) $(PYTHON_FT) -m mypy.stubtest _worktree_runtime_native

# The Python tests under the free-threaded interpreter against a sanitizer
# build. That interpreter allocates its objects with mimalloc only (it refuses
# PYTHONMALLOC=malloc): AddressSanitizer sees the module's own memory.
sanitizer-tests-ft: setup-ft
	cmake -S . -B build/sanitize-ft -DCMAKE_BUILD_TYPE=Debug -DWORKTREE_RUNTIME_SANITIZE=ON \
		-DPython_EXECUTABLE=$(PYTHON_FT) -DWORKTREE_RUNTIME_WERROR=ON
	cmake --build build/sanitize-ft -j $(JOBS)
	$(call sanitized_python_tests,$(PYTHON_FT),build/sanitize-ft,)

wheel-ft: install-ft
	$(call repair_wheel,$(PYTHON_FT),build/wheel-ft,cp313-cp313t)

wheel-test-ft: wheel-ft
	WORKTREE_RUNTIME_WHEEL="$$(echo dist/*-cp313-cp313t-*.whl)" \
		$(PYTHON_FT) -m pytest -q -p no:cacheprovider tests/wheel

# Each harness runs for FUZZ_SECONDS, starting from its saved inputs; its
# growing corpus stays in build/fuzz. A crasher lands in build/fuzz/findings/:
# keep it as a saved input in tests/fuzz/corpus/<harness>/ once it is mended.
fuzz:
	scripts/setup fuzz
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DWORKTREE_RUNTIME_EXTENSION=OFF -DWORKTREE_RUNTIME_FUZZ=ON -DWORKTREE_RUNTIME_WERROR=ON
	cmake --build build/fuzz -j $(JOBS)
	mkdir -p build/fuzz/findings
	set -e; for harness in $(FUZZ_HARNESSES); do \
		mkdir -p build/fuzz/corpus/$$harness tests/fuzz/corpus/$$harness; \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 build/fuzz/$$harness -max_total_time=$(FUZZ_SECONDS) \
			-timeout=10 -rss_limit_mb=2560 -max_len=262144 -print_final_stats=1 \
			-artifact_prefix=build/fuzz/findings/$$harness- build/fuzz/corpus/$$harness tests/fuzz/corpus/$$harness; \
	done

# Compiles every core source and test for macOS, FreeBSD and musl with zig's
# clang (the PyPI wheel ziglang, which `scripts/setup portable` installs), and
# the extension for musl; nothing is linked or run.
check-portable:
	scripts/setup portable
	$(PYTHON) scripts/check_portable -j $(JOBS)

# The core tests, the Python tests and tests/smoke/cross_platform.py against a
# build in a Debian 13 root, made once outside the tree: natively with that
# release's libraries, and cross-built for aarch64 and run under qemu-user.
# The smoke script must print there what it prints with this machine's build.
test-trixie: install
	scripts/setup trixie
	scripts/trixie amd64

test-aarch64: install
	scripts/setup aarch64
	scripts/trixie arm64

# The module and the core tests for 64-bit Windows, cross-built with
# mingw-w64 into build/windows, against libraries and a Windows CPython 3.13
# that scripts/windows-deps builds and fetches once into WINDOWS_CACHE. The
# build runs the test programs under Wine to list their tests.
WINDOWS_CACHE := $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/worktree-runtime/windows
# The first of the Windows CPython's importlib.machinery.EXTENSION_SUFFIXES.
WINDOWS_MODULE_SUFFIX := .cp313-win_amd64.pyd
WINDOWS_MODULE := build/windows/_worktree_runtime_native$(WINDOWS_MODULE_SUFFIX)
windows test-windows demo-windows: export WINEPREFIX := $(WINDOWS_CACHE)/wine
windows test-windows demo-windows: export WINEDEBUG := -all

windows:
	scripts/setup windows
	scripts/windows-deps $(WINDOWS_CACHE)
	cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
		-DWORKTREE_RUNTIME_WINDOWS_DEPENDENCIES=$(WINDOWS_CACHE)/dependencies \
		-DPython_INCLUDE_DIR=$(WINDOWS_CACHE)/cpython/include \
		-DPython_LIBRARY=$(WINDOWS_CACHE)/cpython/libs/python313.lib \
		-DWORKTREE_RUNTIME_EXTENSION_SUFFIX=$(WINDOWS_MODULE_SUFFIX) -DWORKTREE_RUNTIME_CORE_TESTS=ON $(CMAKE_COMMON)
	cmake --build build/windows -j $(JOBS)

# The module's export table, then the core tests under Wine, the module
# imported into the Windows CPython and the whole Python suite there against
# it, each run even when one before it failed, the target failing if any did.
# The suite runs with the test packages that scripts/windows-deps installed,
# and with the core tests' stand-in git.exe first on PATH (Wine's WINEPATH).
# The entries of a Windows PYTHONPATH are separated by ";" and name Wine's
# drive Z: (the root of this file system), so that a child started in another
# drive finds them.
test-windows: windows
	$(PYTHON) tests/windows/exported_names.py $(WINDOWS_MODULE)
	status=0; \
	ctest --test-dir build/windows --output-on-failure -j $(JOBS) || status=1; \
	scripts/windows-python $(WINDOWS_CACHE) tests/windows/module_names.py $(dir $(WINDOWS_MODULE)) || status=1; \
	PYTHONPATH="Z:$(WINDOWS_CACHE)/python-packages;Z:$(CURDIR)/$(dir $(WINDOWS_MODULE))" \
		WINEPATH="Z:$(CURDIR)/build/windows/git-stand-in" \
		WORKTREE_RUNTIME_EXPECTED_MODULE=$(CURDIR)/$(dir $(WINDOWS_MODULE)) \
		scripts/windows-python $(WINDOWS_CACHE) -m pytest -q -p no:cacheprovider || status=1; \
	exit $$status

# What the module gives on Windows, printed by the Windows CPython under Wine.
demo-windows: windows
	scripts/windows-python $(WINDOWS_CACHE) tests/windows/demo.py $(dir $(WINDOWS_MODULE))

bench: install
	$(PYTHON) bench/run.py

clean:
	rm -rf build dist
