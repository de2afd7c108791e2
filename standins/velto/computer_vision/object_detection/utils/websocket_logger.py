"""The websocket logger of the object-detection worker: publishes the
worker's events to the listeners of a realtime message queue.

It is built on a publish-only realtime-messaging client (anything with
`emit(event, data)`, such as python-socketio's write-only RedisManager):
every call becomes one event on that client, received by the websocket
servers that read the same message queue and passed on to their clients.

    event               data
    detected            the detections of one image or video frame
    video_loaded        none
    video_ended         none
    finished_training   none
    error               {"message": text}
"""


class ObjectDetectionWebsocketLogger:
    def __init__(self, sio):
        self.sio = sio

    def __emit(self, event, *data):
        # A tuple is sent as the event's argument list: () sends none.
        self.sio.emit(event, data)

    def detected(self, detections):
        self.__emit("detected", detections)

    def video_loaded(self):
        self.__emit("video_loaded")

    def video_ended(self):
        self.__emit("video_ended")

    def finished_training(self):
        self.__emit("finished_training")

    def error(self, message):
        self.__emit("error", {"message": message})
