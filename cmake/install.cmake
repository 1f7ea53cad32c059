# `cmake --install` lays the server out as it runs: the binary under bin/,
# an empty cmd/app/ as its working directory, and beside it what it reads
# relative to that directory: config/, internal/templates/ and web/. The
# schema, the demo content, the systemd unit and the README come along.
install(TARGETS velnorik RUNTIME DESTINATION bin)
install(DIRECTORY DESTINATION cmd/app)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/internal/templates DESTINATION internal)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/db/demo.sql DESTINATION db)
install(FILES ${PROJECT_SOURCE_DIR}/config/.env.example DESTINATION config)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/velnorik.service DESTINATION deploy)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
