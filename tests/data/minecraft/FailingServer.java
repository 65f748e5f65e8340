// A server that cannot start: it explains why on stderr and exits with 1.
public class FailingServer {
    public static void main(String[] args) {
        System.err.println("Failed to start the server: the world folder is locked");
        System.exit(1);
    }
}
