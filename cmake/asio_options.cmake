# Asio settings that every target using it must share.
# - No deprecated interfaces.
# - Coroutine frames come from the heap, not from Asio's per-thread caches of freed frames. In clang builds, with many
#   connections at once, frames resumed on another I/O thread corrupted those caches (one block handed to two frames,
#   a cache slot emptied between its check and its read): the compiler keeps a thread-local address across a
#   suspension point. GCC builds were not affected; the setting must still be the same in every translation unit.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
