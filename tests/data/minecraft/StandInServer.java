// Stands in for a Minecraft server in the agent's tests: it reads its port from
// server.properties in the working folder as the real one does, records its
// command line (JVM options included) in argv.txt and its pid in pid.txt, echoes
// every connection on that port, and on SIGTERM "saves its world" (writes
// world-saved.txt) before it exits.

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class StandInServer {
    public static void main(String[] args) throws Exception {
        Path dir = Paths.get("").toAbsolutePath();
        String[] all = ProcessHandle.current().info().arguments().orElse(args);
        Files.write(dir.resolve("argv.txt"), String.join("\n", all).getBytes(StandardCharsets.UTF_8));
        Files.write(dir.resolve("pid.txt"),
                    Long.toString(ProcessHandle.current().pid()).getBytes(StandardCharsets.UTF_8));
        int port = -1;
        for (String line : Files.readAllLines(dir.resolve("server.properties"), StandardCharsets.UTF_8)) {
            if (line.startsWith("server-port=")) port = Integer.parseInt(line.substring(12).trim());
        }
        if (port < 0) {
            System.err.println("no server-port in server.properties");
            System.exit(2);
        }
        ServerSocket listener = new ServerSocket();
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                Files.write(dir.resolve("world-saved.txt"), "saved".getBytes(StandardCharsets.UTF_8));
            } catch (IOException e) {
                e.printStackTrace();
            }
        }));
        System.out.println("Done! Listening on port " + port);
        for (;;) {
            Socket s = listener.accept();
            Thread t = new Thread(() -> echo(s));
            t.setDaemon(true);
            t.start();
        }
    }

    static void echo(Socket s) {
        try (s) {
            InputStream in = s.getInputStream();
            OutputStream out = s.getOutputStream();
            byte[] buf = new byte[8192];
            for (int n; (n = in.read(buf)) > 0;) {
                out.write(buf, 0, n);
                out.flush();
            }
        } catch (IOException e) {
            // The peer went away.
        }
    }
}
