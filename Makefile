# The two entry points of the README. Both install the Debian packages they lack first.
#   make run     builds the shell and starts it (ARGS="https://..." for another start address)
#   make test    builds everything and runs every test suite
PRESET ?= default
ARGS ?=

.PHONY: run test build clean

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

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

clean:
	rm -rf build
