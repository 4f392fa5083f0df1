# Thin wrapper over the CMake presets.
.PHONY: run test tsan build bench clean deps

deps:
	./scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

# Builds only what it starts: the program and the library it loads.
run: deps
	cmake --preset release
	cmake --build --preset release --target telvoran vessik
	./build/release/bin/telvoran $(ARGS)

test: deps
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug

# The same tests under ThreadSanitizer, in build/tsan.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

bench: build
	./scripts/run-benchmarks build/release

clean:
	rm -rf build
