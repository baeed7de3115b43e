# The entry points of the README. Each installs the Debian packages it lacks first.
#   make run     builds the shell and starts it (ARGS="https://..." for another start address)
#   make test    builds everything and runs every test suite
#   make soak    builds everything and runs every suite RUNS times beside a CPU load of twice
#                the core count, then prints how often each test passed (not part of CI;
#                SOAK_ARGS="--load 8 -- -L e2e" for other loads or a part of the suite)
PRESET ?= default
ARGS ?=
RUNS ?= 10
SOAK_ARGS ?=

.PHONY: run test soak build clean

run:
	./tools/install-deps run
	cmake --preset $(PRESET) -DQUILLET_TESTS=OFF -DQUILLET_BENCH=OFF
	cmake --build --preset $(PRESET) --target ormel-quillet
	./build/$(PRESET)/ormel-quillet $(ARGS)

test:
	./tools/install-deps test
	cmake --preset $(PRESET) -DQUILLET_TESTS=ON -DQUILLET_BENCH=ON
	cmake --build --preset $(PRESET)
	ctest --preset $(PRESET)

soak:
	./tools/install-deps test
	cmake --preset $(PRESET) -DQUILLET_TESTS=ON -DQUILLET_BENCH=ON
	cmake --build --preset $(PRESET)
	./tests/soak --preset $(PRESET) --runs $(RUNS) $(SOAK_ARGS)

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

clean:
	rm -rf build
