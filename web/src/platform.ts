// Which user agents run on a desktop where the capture tool is part of the environment.
//
// The tool set was first built for Windows; on Linux the host ships its own capture tool, so
// Linux desktops (but not Android, whose user agents also say "Linux") count as well.
export function hasCaptureTool(userAgent: string): boolean {
  if (userAgent.includes('Windows')) return true;
  return userAgent.includes('Linux') && !userAgent.includes('Android');
}
