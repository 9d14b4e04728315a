# The outbox queue: the envelope files and the Maildir store
# (submit/transport/), the transport that queues what cannot be delivered
# now, and the flush and listing of tavrin --flush and --queue.
tavrin_add_library(tavrin_queue_store
  SOURCES
    ${CMAKE_SOURCE_DIR}/submit/transport/queue_envelope.cpp
    ${CMAKE_SOURCE_DIR}/submit/transport/queue_store.cpp
  LIBS tavrin_common)

tavrin_add_library(tavrin_queue
  SOURCES ${CMAKE_SOURCE_DIR}/submit/transport/queueing_transport.cpp
  LIBS tavrin_common tavrin_transport tavrin_queue_store)

tavrin_add_gtest(queue_store_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/submit/transport/queue_store_test.cpp
  LIBS tavrin_queue tavrin_test_support
  LABELS queue)

tavrin_add_library(tavrin_queue_flush
  SOURCES
    ${CMAKE_SOURCE_DIR}/submit/queue_flush.cpp
    ${CMAKE_SOURCE_DIR}/submit/queue_list.cpp
  LIBS tavrin_common tavrin_mail_profile tavrin_queue PkgConfig::GMIME)
