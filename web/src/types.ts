// Shapes of what the host sends; field names are the host's own.

export interface ErrorDetail {
  error_type: string;
  message: string;
  details: string | null;
  solution: string[];
  auto_fixable: boolean;
}

export interface ApiResponse<T> {
  success: boolean;
  data: T | null;
  message: string;
  error: ErrorDetail | null;
}

export interface ToolStatus {
  is_installed: boolean;
  version?: string | null;
  install_path?: string | null;
  platform: string;
}

export interface AdbStatus extends ToolStatus {
  in_path?: boolean;
}

export interface ServerStatus {
  is_running: boolean;
  pid: number | null;
  port: number;
  start_time: string | null;
  last_log: string | null;
  uptime: string | null;
  mode: string;
}

export interface StreamInfo {
  width: number;
  height: number;
  codec: string;
  device: string;
}

export type FrameEvent =
  | { event: 'config'; data: { codec: string; description: string } }
  | { event: 'packet'; data: { key: boolean; data: string; timestamp: number } }
  | { event: 'disconnected'; data: { reason: string } };

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
}

export interface AppVersionInfo {
  version: string;
  build_time: string;
}

export interface ProgressEvent {
  type: string;
  data: {
    tool_name?: string;
    total_size?: number | null;
    url?: string;
    downloaded_bytes?: number | null;
    total_bytes?: number | null;
    percentage?: number | null;
    speed?: number | null;
    duration_secs?: number;
    error?: string | null;
    install_path?: string;
    message?: string | null;
  };
}

export type Phase = 'setup' | 'welcome' | 'mirror';
export type ResultState = 'idle' | 'success' | 'error';
export type AppType = 'zuoyebang' | 'xiaoyuan';
