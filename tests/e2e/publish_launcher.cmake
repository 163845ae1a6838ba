# The script that signs a launcher build and publishes its update manifest:
# included by tests/CMakeLists.txt.
