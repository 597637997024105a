"""The engine link's pieces: where the engine is (endpoint), the frames it speaks (wire), and one
connection with what is booked on it (connection). ``kovix.socket.Socket`` is the interface."""
